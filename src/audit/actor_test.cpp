#include "audit/actor.h"

#include <gtest/gtest.h>

#include "company/account.h"

namespace qv::audit {
namespace {

TEST(ActorTest, ReadsBackTrimmedActorOrTheCompanySessionMarker) {
  base::Context bg = base::Context::Background();
  EXPECT_EQ(Actor(bg), "SESION_EMPRESA");
  EXPECT_EQ(Actor(WithActor(bg, "   ")), "SESION_EMPRESA");
  EXPECT_EQ(Actor(WithActor(bg, "  Ana@Estudio.pe \t")), "Ana@Estudio.pe");

  // A child keeps its parent's actor; a later WithActor overrides it.
  base::Context ctx = WithActor(bg, "guest");
  auto [child, cancel] = ctx.WithCancel();
  EXPECT_EQ(Actor(child), "guest");
  EXPECT_EQ(Actor(WithActor(child, "otro")), "otro");
  cancel();
}

TEST(ActorTest, ActorAndAccountAreSeparateValues) {
  base::Context ctx = company::WithAccount(WithActor(base::Context::Background(), "Ana"), "ANA@x.pe");
  EXPECT_EQ(Actor(ctx), "Ana");
  EXPECT_EQ(company::AccountFromContext(ctx), "ana@x.pe");
  // A plain string stored under another key is not an actor.
  EXPECT_EQ(Actor(ctx.WithValue("actor", std::string("intruso"))), "Ana");
}

}  // namespace
}  // namespace qv::audit
