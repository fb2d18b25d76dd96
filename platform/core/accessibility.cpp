/*
 * Keeps the installed Accessibility: install() stores its address in a slot, and shared() fetches
 * it through require.
 */
#include "hv/accessibility.h"

#include "service_slot.h"

namespace hv {
namespace {
detail::ServiceSlot<Accessibility> g_accessibility;
}

Accessibility& Accessibility::shared() { return g_accessibility.require("Accessibility"); }
void Accessibility::install(Accessibility& accessibility) { g_accessibility.set(&accessibility); }

}  // namespace hv
