// Stand-in for the application in the lifecycle tests.
//   lifecycle_probe exe          prints executable_path() for every line read
//   lifecycle_probe report FILE  writes its pid, session id and open descriptors
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "lifecycle/process_self.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exe") {
    std::string line;
    do {
      auto path = kavelt::lifecycle::executable_path();
      std::cout << (path ? path.value() : "error: " + path.error()) << std::endl;
    } while (std::getline(std::cin, line));
    return 0;
  }
  if (mode == "report" && argc > 2) {
    std::string fds;
    DIR* d = opendir("/proc/self/fd");
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && std::atoi(n.c_str()) != own) fds += n + " ";
    }
    closedir(d);
    std::string tmp = std::string(argv[2]) + ".part";
    std::ofstream(tmp) << getpid() << "\n" << getsid(0) << "\n" << fds << "\n";
    std::rename(tmp.c_str(), argv[2]);
    return 0;
  }
  return 2;
}
