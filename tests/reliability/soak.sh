#!/usr/bin/env bash
# Soaks, run by hand (not part of scripts/test):
#
#   tests/reliability/soak.sh [zip|audio|all] [--build DIR]
#
# zip    builds vemra-zip with ThreadSanitizer in DIR/tsan and runs it 200 times over a tree
#        that another thread keeps changing meanwhile (zip_soak.py; ZIP_RUNS overrides 200):
#        every run ends by itself with 0 or 1, no sanitizer report, and an archive that
#        Python's zipfile reads back as the run says.
# audio  builds vemraaudio in DIR/normal (a Java VM cannot host the sanitizers) and runs
#        VemraAudioSoak: 1,000 open/play/seek/release cycles on 4 Java threads, each on
#        handles of its own, with no failure, nothing left behind and resident memory flat
#        after the warm-up (ctest runs the same as audio_jvm_soak_threads).
# all    both (the default). DIR defaults to build/soak.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

what=all
build="$root/build/soak"
while [ $# -gt 0 ]; do
  case "$1" in
    zip|audio|all) what=$1; shift ;;
    --build) build=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: $0 [zip|audio|all] [--build DIR]" >&2; exit 2 ;;
  esac
done

source scripts/env.sh
jobs=$(nproc)

if [ "$what" = zip ] || [ "$what" = all ]; then
  echo "== soak: vemra-zip under ThreadSanitizer"
  cmake -S "$root" -B "$build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRA_SANITIZE=thread \
    -DVEMRA_WITH_AUDIO=OFF -DVEMRA_WITH_THUMBNAIL=OFF >/dev/null
  cmake --build "$build/tsan" -j "$jobs" --target vemra-zip
  TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1" \
    python3 tests/reliability/zip_soak.py "$build/tsan/zip-builder/vemra-zip" \
    --runs "${ZIP_RUNS:-200}"
fi

if [ "$what" = audio ] || [ "$what" = all ]; then
  echo "== soak: vemraaudio from a Java VM"
  cmake -S "$root" -B "$build/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEMRA_WITH_THUMBNAIL=OFF >/dev/null
  cmake --build "$build/normal" -j "$jobs" --target vemraaudio vemraaudio_java_harness
  java -Xcheck:jni -cp "$build/normal/tests/audio/classes" com.pellucor.desktop.VemraAudioSoak \
    "$build/normal/audio-bridge/libvemraaudio.so" 1000 4
fi
