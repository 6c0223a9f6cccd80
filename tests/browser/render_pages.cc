// Test helper for the browser check: renders the challenge page and the
// default forbidden page under <nginx-root> exactly as the daemon's page jobs
// do, then exits. Failures are logged by the jobs; the exit status says
// whether both pages are there.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "pkg/cron/cron.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_pages <nginx-root>\n");
    return 2;
  }
  const std::string root = argv[1];
  siteagent::cron::InitChallengePage(root);
  siteagent::cron::checkAndUpdateChallengePage(root);
  siteagent::cron::checkAndUpdateForbiddenPage(root);

  struct stat st {};
  for (const char* page : {"/challenge_pages/challenge.html", "/forbidden_pages/default_forbidden_page.html"}) {
    if (::stat((root + page).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "render_pages: %s%s was not written\n", root.c_str(), page);
      return 1;
    }
  }
  return 0;
}
