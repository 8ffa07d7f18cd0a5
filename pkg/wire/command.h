#pragma once
// The wire protocol in one include: the commands' records (records.h), their encoding and
// decoding (codec.h) and the date-times their texts carry (rfc3339.h).

#include "pkg/wire/codec.h"
#include "pkg/wire/records.h"
#include "pkg/wire/rfc3339.h"
