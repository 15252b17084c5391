// A configuration that holds every kind of record the configuration file can carry, with
// non-default values in every field, for the tests of the file format.
#pragma once

#include "lumraapi_private.pb.h"

namespace luapi::testing {

LumraConfig make_sample_config();

}  // namespace luapi::testing
