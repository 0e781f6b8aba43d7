#include "delivery/strategy.h"

namespace tovali::delivery {

Result<Presentation> Pipeline::Prepare(const ContextPtr& ctx, const Source& source) const {
  auto info = inspect(ctx, source);
  if (!info) return Fail(info.error());
  // Inspection may have finished just as the hand-over was abandoned.
  if (ctx->Done()) return Fail(ctx->Err());
  for (const auto& strategy : strategies) {
    if (strategy->Supports(*info)) return strategy->Prepare(ctx, source, *info);
  }
  return Fail(kNoStrategyMessage);
}

}  // namespace tovali::delivery
