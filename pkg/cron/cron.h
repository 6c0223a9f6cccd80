// Page maintenance: the seconds-resolution schedule and its two page jobs
// (the challenge page every 5 s, the forbidden page guard at seconds 0 and
// 30). The schedule runs on a thread of its own and each run on a fresh
// thread; it is never stopped.
#pragma once

#include <string>

#include "lib/errors/errors.h"

namespace siteagent::cron {

// Process-start work, in every mode: prepares the challenge page template
// (a template that does not parse ends the process) and makes
// <nginx_root>/challenge_pages, ignoring failures.
void InitChallengePage(const std::string& nginx_root);

// Starts the schedule for the pages under nginx_root ("/etc/nginx").
errors::Error StartCron(const std::string& nginx_root);

}  // namespace siteagent::cron
