// The command line of wayfern-server: "serve" and the admin commands that change the database.
#pragma once

#include <string>
#include <vector>

#include "util/format.h"

namespace wayfern::server {

// Runs one command; gives the process's exit code. Results go to standard output, errors to
// standard error as sentences.
int RunCommand(const std::vector<std::string>& args, const util::Logf& logf);

}  // namespace wayfern::server
