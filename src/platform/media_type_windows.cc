// Media types from the registry: the "Content Type" value of HKEY_CLASSES_ROOT\.ext, where installed
// programs and the system register them.
#include "platform/media_type.h"
#include "platform/windows_support.h"

namespace kelto::platform {

namespace {

std::string registeredType(std::string_view extension) {
  // A name with a separator would address another key than the extension's own.
  if (extension.size() < 2 || extension.front() != '.' ||
      extension.find_first_of("\\/", 1) != std::string_view::npos) {
    return {};
  }
  const auto key = windows::wide(extension);
  if (!key) return {};
  wchar_t value[256];
  DWORD size = sizeof value;
  // RRF_RT_REG_SZ: a value of any other kind is not a type; the text comes back terminated.
  if (::RegGetValueW(HKEY_CLASSES_ROOT, key->c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS) {
    return {};
  }
  std::string type = windows::narrow(value);
  return plausibleMediaType(type) ? type : std::string();
}

}  // namespace

std::string mediaTypeFor(std::string_view extension) {
  if (extension.empty()) return std::string(kUnknownMediaType);
  std::string type = registeredType(extension);
  return type.empty() ? std::string(kUnknownMediaType) : type;
}

}  // namespace kelto::platform
