// The C++ interface of the library core: what the C exports wrap, and what the tools, tests and
// bindings call directly. Each C export is a thin wrapper over one operation here; the C++ forms
// that take spans check the sizes they are given.
#pragma once

#include "templates/template_files.h"
#include "base/memory.h"
#include "base/status.h"
#include "match/match.h"
#include "templates/templates.h"
