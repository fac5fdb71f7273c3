#pragma once
// The commands of the documents and the search tool: document text, the document tools,
// the markdown search tool and the hardware it suits.
#include "shell/command_table.h"

namespace kestrun::workspace {

void register_document_commands(CommandTable& table);

}  // namespace kestrun::workspace
