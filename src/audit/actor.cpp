#include "audit/actor.h"

#include "base/strings.h"

namespace qv::audit {

namespace {
// Private to this module: only WithActor plants an actor.
const std::string& actorKey() {
  static const std::string k = "qv.audit.actor\x1f";
  return k;
}
}  // namespace

base::Context WithActor(const base::Context& ctx, std::string_view actor) {
  return ctx.WithValue(actorKey(), std::string(base::TrimSpace(actor)));
}

std::string Actor(const base::Context& ctx) {
  if (const std::any* v = ctx.Value(actorKey())) {
    if (const auto* s = std::any_cast<std::string>(v); s != nullptr && !s->empty()) return *s;
  }
  return std::string(kNoActor);
}

}  // namespace qv::audit
