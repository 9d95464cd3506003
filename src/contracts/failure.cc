#include "contracts/failure.h"

namespace kelto::contracts {

namespace {

// Every code's row. No default: the compiler reports a code left without one.
constexpr ErrorRow row(Code code) {
  switch (code) {
    case Code::InputInvalid:
      return {"INPUT_INVALID",
              "报价输入须包含 modelId、prompt、options、assets 和正数 budgetPoints，且不含重复或未知字段",
              false};
    case Code::VoicePreparationInvalid:
      return {"INPUT_INVALID", "音色准备需要原素材版本和合法选项，不接受未知、重复或空字段", false};
  }
  return {};  // not reached: every code has its row
}

}  // namespace

Error failure(Code code) {
  return rowError(code, row(code));
}

}  // namespace kelto::contracts
