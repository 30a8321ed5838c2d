// orvix-media-remote-host: the host-side loader. Loads the media remote library (the path given
// as the only argument, else orvix-media-remote.so in the lib folder beside this program's bin
// folder), looks up its serve function and calls it with this process's standard streams.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string defaultLibrary() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "orvix-media-remote.so";
  std::string dir(self, static_cast<std::size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));  // .../bin
  dir = dir.substr(0, dir.rfind('/'));  // ...
  return dir + "/lib/orvix-media-remote.so";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [path to orvix-media-remote.so]\n", argv[0]);
    return 2;
  }
  const std::string path = argc == 2 ? argv[1] : defaultLibrary();
  void* library = dlopen(path.c_str(), RTLD_LAZY);
  if (!library) {
    std::fprintf(stderr, "orvix-media-remote-host: cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  using Serve = void (*)();
  auto serve = reinterpret_cast<Serve>(dlsym(library, "orvix_media_remote_serve"));
  if (!serve) {
    std::fprintf(stderr, "orvix-media-remote-host: %s has no orvix_media_remote_serve\n",
                 path.c_str());
    return 1;
  }
  serve();
  return 0;
}
