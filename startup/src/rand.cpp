/*
 * Keeps one shared generator as the random state; seeding replaces it whole, restarting the
 * sequence.
 */
#include <picture/generator.h>
#include <startup/rtl.h>

namespace rtl {
namespace {

static_assert(picture::Generator::kMax == kRandMax);

constinit picture::Generator gRand;

} // namespace

int rand() {
  return static_cast<int>(gRand.Next());
}

void srand(unsigned Seed) {
  gRand = picture::Generator(Seed);
}

} // namespace rtl
