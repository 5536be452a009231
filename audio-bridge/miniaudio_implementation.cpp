// The audio engine's own code, in a translation unit of its own: it takes half a minute to
// compile and never changes with ours.
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>
