#include "linux/tesseract_text_recognition.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "orvix/platform/platform.h"

namespace orvix::linuxbackend {

namespace {

// A decoded image: the pixels as read from the file.
class PixImage : public textrec::Image {
 public:
  explicit PixImage(PixPtr pix) : pix(std::move(pix)) {}
  PixPtr pix;
};

// A readable regular file; the format is found from its first bytes when an image is asked for.
class FileImageSource : public textrec::ImageSource {
 public:
  explicit FileImageSource(std::string path) : path_(std::move(path)) {}

  std::unique_ptr<textrec::Image> createImageAtIndex(std::size_t index) override {
    l_int32 format = IFF_UNKNOWN;
    if (findFileFormat(path_.c_str(), &format) != 0 || format == IFF_UNKNOWN) return nullptr;
    PixPtr pix;
    const bool tiff = format == IFF_TIFF || format == IFF_TIFF_PACKBITS || format == IFF_TIFF_RLE ||
                      format == IFF_TIFF_G3 || format == IFF_TIFF_G4 || format == IFF_TIFF_LZW ||
                      format == IFF_TIFF_ZIP || format == IFF_TIFF_JPEG;
    if (tiff) {
      if (index > 100000) return nullptr;
      pix.reset(pixReadTiff(path_.c_str(), static_cast<l_int32>(index)));
    } else if (index == 0) {
      // Other formats hold one image here (an animation gives its first frame).
      pix.reset(pixRead(path_.c_str()));
    }
    if (!pix || pixGetWidth(pix.get()) <= 0 || pixGetHeight(pix.get()) <= 0) return nullptr;
    return std::make_unique<PixImage>(std::move(pix));
  }

 private:
  std::string path_;
};

void dropMessage(const char*) {}

// Points standard error at /dev/null while it lives. Loading the engine reports missing language
// data on standard error before any of its settings can take effect.
class QuietStandardError {
 public:
  QuietStandardError() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStandardError() {
    std::fflush(stderr);
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_ = -1;
};

// Trailing line breaks and blanks of a line's text.
std::string trimLineEnd(const char* text) {
  std::string line = text ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

}  // namespace

bool limitOpenMpToOneThread() {
  // With no active parallel levels every parallel region runs on the thread that meets it, also
  // those that ask for a number of threads themselves (which a per-thread count would not stop).
  using SetInt = void (*)(int);
  const auto setMaxActiveLevels =
      reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  const auto setNumThreads = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  if (setMaxActiveLevels) setMaxActiveLevels(0);
  if (setNumThreads) setNumThreads(1);
  return setMaxActiveLevels != nullptr;
}

void silenceLeptonica() {
  setMsgSeverity(L_SEVERITY_NONE);
  leptSetStderrHandler(dropMessage);
}

TesseractTextRecognition::TesseractTextRecognition(TesseractSettings settings)
    : settings_(std::move(settings)), api_(std::make_unique<tesseract::TessBaseAPI>()) {
  limitOpenMpToOneThread();
  silenceLeptonica();
  // Set while the engine loads, so that its messages (resolution estimates, warnings) go nowhere
  // from the start.
  std::vector<std::string> names = {"debug_file"};
  std::vector<std::string> values = {"/dev/null"};
  const QuietStandardError quiet;
  loaded_ = api_->Init(settings_.dataPath.empty() ? nullptr : settings_.dataPath.c_str(),
                       settings_.language.c_str(), tesseract::OEM_DEFAULT, nullptr, 0, &names,
                       &values, false) == 0;
  if (!loaded_) return;
  // The library's default is one uniform block; the command's (and what a page needs) is fully
  // automatic segmentation without orientation detection.
  api_->SetPageSegMode(tesseract::PSM_AUTO);
  // Light-on-dark regions are inverted before recognition, so the engine's own second pass over
  // each doubtful line, inverted, only costs time.
  if (settings_.preprocess) api_->SetVariable("tessedit_do_invert", "0");
}

TesseractTextRecognition::~TesseractTextRecognition() {
  if (api_) api_->End();
}

std::unique_ptr<textrec::ImageSource> TesseractTextRecognition::createImageSource(
    const std::string& path) {
  // A path with a NUL byte names no file (the system call would see a shorter path).
  if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  std::fclose(file);
  return std::make_unique<FileImageSource>(path);
}

std::optional<std::string> TesseractTextRecognition::perform(
    const textrec::Image& image, textrec::RecognizeTextRequest& request) {
  request.results.clear();
  // The level, language correction (the engine's dictionaries are always used) and language
  // detection have no separate settings here: there is one engine with one language.
  const auto* pixImage = dynamic_cast<const PixImage*>(&image);
  if (!pixImage || !pixImage->pix) return "not an image of this recogniser";
  std::lock_guard lock(mutex_);
  if (!loaded_) return "the recognition engine could not be loaded";

  PixPtr prepared;
  if (settings_.preprocess)
    prepared = preprocessForRecognition(pixImage->pix.get(), settings_.preprocessOptions);
  api_->SetImage(prepared ? prepared.get() : pixImage->pix.get());
  if (api_->Recognize(nullptr) != 0) {
    api_->Clear();
    return "recognition failed";
  }
  std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
  if (it) {
    do {
      if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      std::string line = trimLineEnd(text.get());
      if (line.empty()) continue;
      const float confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
      request.results.push_back({{{std::move(line), confidence}}});
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  it.reset();
  api_->Clear();
  return std::nullopt;
}

}  // namespace orvix::linuxbackend

namespace orvix::textrec {

TextRecognition& textRecognition() {
  if (auto* standIn = platform::standInTextRecognition()) return *standIn;
  static auto* native = new linuxbackend::TesseractTextRecognition();
  return *native;
}

}  // namespace orvix::textrec
