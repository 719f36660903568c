#include "app/commands.h"

namespace velmora {

CommandTable build_command_table() {
    CommandTable table;
    add_core_commands(table);
    return table;
}

} // namespace velmora
