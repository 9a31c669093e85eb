/*
 * On this platform fetched names always follow Windows naming rules.
 */
#include "core/offers/offers.h"

namespace tarnel {

bool windows_name_rules() { return true; }

}  // namespace tarnel
