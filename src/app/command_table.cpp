/*
 * Builds the command table by running every component's registration function, in this order, on
 * one table. The filled table is returned by value.
 */
#include "app/commands.h"
#include "app/commands_faces.h"
#include "app/commands_import.h"
#include "app/commands_shell.h"
#include "app/commands_sync.h"
#include "app/commands_tools.h"
#include "app/commands_update.h"

namespace velmora {

CommandTable build_command_table() {
    CommandTable table;
    add_core_commands(table);
    add_tools_commands(table);
    add_faces_commands(table);
    add_media_commands(table);
    add_gallery_commands(table);
    add_coverage_commands(table);
    add_relief_commands(table);
    add_geo_commands(table);
    add_clipboard_commands(table);
    add_import_commands(table);
    add_shell_commands(table);
    add_sync_commands(table);
    add_sync_run_commands(table);
    add_update_commands(table);
    return table;
}

} // namespace velmora
