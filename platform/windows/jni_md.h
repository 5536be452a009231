// The machine-dependent half of the JNI header for 64-bit Windows, where the JDK's own
// copy is not at hand: the cross build of the JNI library takes jni.h from the Linux JDK
// and this file in place of its Linux counterpart.
#pragma once

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
// The x64 compilers ignore __stdcall; it is kept so the declarations read as on 32-bit.
#define JNICALL __stdcall

// long is 32 bits wide on Windows (LLP64), so jint is long and jlong is the 64-bit type.
typedef long jint;
typedef long long jlong;
typedef signed char jbyte;
