// The Task Scheduler definition that starts the agent at every sign-in with the highest rights
// the user has. Plain text work, so it is checked on every platform.
#pragma once

#include <string>
#include <string_view>

namespace wf_portable {

// "&", "<", ">" and the double quote as entities, in one pass; everything else, the apostrophe
// included, unchanged.
std::string XmlEscape(std::string_view text);

// The task definition (UTF-8 here; written to disk as UTF-16 by the Windows side) running exe
// with "--background".
std::string TaskXml(std::string_view exe);

}  // namespace wf_portable
