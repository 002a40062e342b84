// Template formats: the ISO/IEC 19794-2 and ANSI INCITS 378 minutiae records, the scrambling of
// their minutia blocks, the 256-byte compact template, the template reader and the writers, and
// the standard records of every edition with their conversions. Each module has a header of its
// own; this one gathers what the other subsystems may call.
#pragma once

#include "templates/encode.h"
#include "templates/iso_record.h"
#include "templates/layouts.h"
#include "templates/reader.h"
#include "templates/record_turns.h"
#include "templates/scramble.h"
#include "templates/standard_records.h"
#include "templates/template_files.h"
