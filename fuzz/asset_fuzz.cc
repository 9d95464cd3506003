// The asset registry's answers: an asset, a page of assets and a download ticket. A valid asset, and a
// page of valid assets, print as JSON that reads back to the same print.
#include <algorithm>

#include "assets/asset.h"
#include "fuzz.h"
#include "json/writer.h"

namespace {

template <class T>
void printsBack(const T& record, kelto::json::Value (*print)(const T&),
                std::optional<T> (*read)(const kelto::json::Value&)) {
  const std::string written = kelto::json::write(print(record));
  const auto doc = kelto::json::parse(written);
  kelto::fuzz::check(doc.has_value());
  const auto again = read(*doc);
  kelto::fuzz::check(again && kelto::json::write(print(*again)) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = kelto::fuzz::document(kelto::fuzz::text(data, size));
  if (!doc) return 0;
  if (auto asset = kelto::assets::readAsset(*doc); asset && kelto::assets::validAsset(*asset)) {
    printsBack(*asset, kelto::assets::assetValue, kelto::assets::readAsset);
  }
  if (auto list = kelto::assets::readAssetList(*doc);
      list && std::all_of(list->items.begin(), list->items.end(), kelto::assets::validAsset)) {
    printsBack(*list, kelto::assets::assetListValue, kelto::assets::readAssetList);
  }
  (void)kelto::assets::readDownloadTicket(*doc);
  return 0;
}
