#pragma once

#include <string>

// Every controller's connection holds descriptors of its own, and the soft limit a process
// starts with (1,024 on most systems) is far below the hard limit it may raise it to
// unprivileged; a few hundred controllers would use it up. Raises the soft limit of open
// descriptors to the hard one (to the kernel's per-process ceiling when the hard limit is
// unlimited). Returns why that failed, empty when it worked or nothing was to be raised.
std::string RaiseDescriptorLimit();
