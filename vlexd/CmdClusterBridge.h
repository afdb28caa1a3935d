#pragma once

// Lets the command path ask cluster management about quorum and the node
// list (start-up, with the command connection).
void installCmdClusterBridge();
