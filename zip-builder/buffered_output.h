// The archive's write buffer: a minizip-ng stream that sits between the ZIP handle and the
// file stream. It holds 1 MiB, so an entry's data usually leaves in one write, and the
// local-header update that follows each entry lands in memory instead of costing a seek
// and a small write of its own.
#pragma once

// A new stream object (give it its base with mz_stream_set_base), or null when out of
// memory. mz_stream_delete frees it.
void* CreateBufferedOutputStream();
