// Header-only helpers; this file gives the support library a source.
#include "test_bytes.hpp"
