// siteagentd: the site agent daemon. The program lives in app/.
#include "app/daemon.h"

int main(int argc, char** argv) { return siteagent::app::Main(argc, argv); }
