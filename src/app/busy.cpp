#include "app/busy.h"

#include "app/app.h"

namespace velmora {

std::optional<std::string> busy_reason(App& app) {
    (void)app;
    return std::nullopt;
}

} // namespace velmora
