// The decoders that a handle's loader uses in place of the engine's own: the same WAV, FLAC
// and MP3 decoders, tried in that order on the file's content (the loader would first try the
// one that the file's extension names; for a well-formed file only one accepts it anyway),
// whose work a newer seek or the release of the stream cuts short.
//
// The loader carries out each seek of the stream as a job of its own, one after another, and
// the MP3 decoder, which has no seek table, reaches a target by decoding every frame before
// it (seconds, far into a long file). Uninitialising the stream waits behind that job, and
// seeks queue up behind one another. Here a seek that decodes its way to the target gives up
// at its next read of the file once the stream has a newer seek waiting behind it or is
// being released. Until the next seek, which first rewinds it, the decoder then hands the
// loader silence, which no one hears: the stream answers "busy" to every read while a seek
// is pending.
#pragma once

#include <miniaudio.h>

// Makes the loader configured by config decode through these decoders, which watch stream.
// stream must stay at its address for as long as the loader lives.
void UseInterruptibleDecoders(ma_resource_manager_config* config,
                              ma_resource_manager_data_stream* stream);
