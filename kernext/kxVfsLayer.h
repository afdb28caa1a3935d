#pragma once
// The kernel file-system layer the module mounts through in the running
// system: the portability layer's mount calls and the node cache.

namespace kext {

// Installed at every load, before any mount can exist; the unload takes it
// away again unless another layer replaced it.
void kxInstallVfsLayer();
void kxRemoveVfsLayer();

}  // namespace kext
