/*
 * Hands the arguments after argv[0] to programMain and returns its status.
 */
#include "platform/entry.h"

int main(int argc, char** argv) {
  return kelto::programMain(std::vector<std::string>(argv + 1, argv + argc));
}
