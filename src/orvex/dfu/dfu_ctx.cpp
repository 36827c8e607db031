/*
 * Forwards upgrade state and progress reports, tagged with the slave, to the caller's
 * CallbackHandle after logging them. DfuCtx keeps the last state so that a repeated one is
 * dropped.
 */
#include "orvex/dfu/dfu_ctx.hpp"

#include "base/log.hpp"
#include "orvex/dfu/target.hpp"
#include "orvex/ops/frame.hpp"

namespace rdz::orvex::dfu {

void StateCallback::operator()(DfuState state) const {
  RDZ_DEBUG(ops::kClientTarget, "DFU state: {}", name_of(state));
  // Without a handle the report is only logged.
  if (handle_) handle_->deliver_state(slave_id_, state);
}

void ProgressCallback::operator()(float progress) const {
  RDZ_DEBUG(ops::kClientTarget, "DFU progress: {:.2f}%", progress * 100.0f);
  if (handle_) handle_->deliver_progress(slave_id_, progress);
}

void update_dfu_state(DfuCtx& ctx, DfuState state) {
  // A repeated state returns here, before it is stored or reported.
  if (ctx.state == state) return;
  ctx.state = state;
  if (ctx.state_cb) (*ctx.state_cb)(state);
}

void release_callables(DfuCtx& ctx) {
  ctx.state_cb.reset();
  ctx.progress_cb.reset();
}

void trigger_dfu_progress(const DfuCtx& ctx, float progress) {
  if (!ctx.progress_cb) return;
  // Progress is taken as a fraction: 0.25 is logged as 25.00%.
  RDZ_TRACE(kOtaTarget, "trigger_dfu_progress: {:.2f}%", progress * 100.0f);
  (*ctx.progress_cb)(progress);
}

}  // namespace rdz::orvex::dfu
