// The sample tree as a program, for driving the completion scripts from a real shell.

#include <iostream>

#include "packages/client/cli/test/sample_tree.hpp"

int main(int argc, char** argv) {
  vantorel::cli::sample::SampleTree tree;
  return vantorel::cli::Execute(tree.Root, std::vector<std::string>(argv + 1, argv + argc),
                                std::cout, std::cerr);
}
