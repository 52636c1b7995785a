// The native path's source work as its users name it: the per-viewer ledger
// (ledger.h), the encoder reservations and encoded units that carry a frame's
// bytes (encoding.h) and the publication that gathers one unit's viewers
// (publication.h).
#pragma once

#include "host/media/native_source_work/encoding.h"     // IWYU pragma: export
#include "host/media/native_source_work/ledger.h"       // IWYU pragma: export
#include "host/media/native_source_work/publication.h"  // IWYU pragma: export
