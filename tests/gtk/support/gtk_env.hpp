#pragma once
// For in-process GTK tests: one Xvfb for the whole test program, GTK started
// on it from the main thread (which is then the UI thread).
#include <gtest/gtest.h>

#include <string>

#include "sandbox.hpp"

namespace corvane::test {

// Registers the environment; call from a namespace-scope initialiser.
::testing::Environment* gtk_environment();

// Skips nothing: a test asserts on this so a missing display fails loudly.
bool gtk_ready();

// A test sandbox (HOME and XDG folders in a temporary folder) that keeps the
// system's XDG_DATA_DIRS: GTK finds its MIME data and icons there.
class GtkSandbox : public Sandbox {
 public:
  GtkSandbox();
};

// The private session bus the environment started.
const std::string& session_bus_address();

}  // namespace corvane::test
