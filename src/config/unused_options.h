#pragma once
// Options a build accepts but that the mode it runs in never reads: the dense tie count with
// the dense stage off, the seam settings with a blend that draws no seams, the terrain settings
// without a terrain model. The build runs as chosen; the person is told which settings it did
// not use.
#include <string>
#include <vector>

#include "config/config.h"

namespace tsl {

// One warning line ("  warning: {flags} has/have no effect with {mode}") per mode that leaves
// options unread, in a fixed order; an option is named once, under the first mode that leaves
// it unread. An option counts as given when its member in `config.options` differs from the
// table default, so a value typed equal to the default, or a missing or Null member, names
// nothing. Then, unless already named, one line for each of --gsd and --dsm-cell given as a
// number not above 0, which the configuration drops ("  warning: --gsd -1 is not above 0: the
// native resolution is used"). Last, one line for each count given as a number the
// configuration changes: raised to its least value ("  warning: --preview-px 10 is raised to
// 64, its least value"), cut to a whole number ("--features 4000.5 is taken as 4000"), or the
// render block to whole tile rows ("--block-rows 1500 is taken as 1024 (whole tile rows of 512)").
std::vector<std::string> unused_option_warnings(const Config& config);

}  // namespace tsl
