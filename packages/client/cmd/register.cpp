#include "packages/client/cmd/register.hpp"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/registration/registration.hpp"
#include "packages/client/terminal/prompt.hpp"

namespace vantorel::cmd {

void RegisterClient() {
  constexpr const char* kTitle = "Please enter your registration URL";
  std::string url;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) {
    url = terminal::RunLinePrompt(kTitle, std::cin, std::cout);
  } else {
    auto entered = terminal::RunTextForm(kTitle);
    if (!entered.ok()) logging::Fatal("failed to run the form: " + entered.error().Message());
    url = *entered;
  }

  if (auto err = registration::RegisterClient(url)) {
    logging::Fatal("failed to register client: " + err.Message());
  }
  logging::Info(
      "client registered successfully. You can now start the application with the 'start' "
      "argument");
}

}  // namespace vantorel::cmd
