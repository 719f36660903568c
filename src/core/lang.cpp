#include "core/lang.h"

namespace velmora {

std::atomic<bool> UI_ENGLISH{false};

} // namespace velmora
