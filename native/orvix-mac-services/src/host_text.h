// Platform text as the host receives it. The platform's strings become JavaScript strings through
// UTF-8: a string that cannot be converted is empty, and the conversion stops at the first NUL.
#pragma once

#include <string>
#include <string_view>

namespace orvix::services {

// Text from the access layers, which is UTF-8 except where a range read cut a surrogate pair (the
// orphaned half then comes as generalised UTF-8): empty when not valid UTF-8, else up to its first
// NUL.
std::string HostText(std::string_view text);
// The same for UTF-16 text: an unpaired surrogate makes it empty.
std::string HostTextFromUtf16(std::u16string_view units);

}  // namespace orvix::services
