# Sourced by the scripts: settings that come from what install-deps put on the machine.
# JAVA_HOME is the installed Debian JDK 17 (CMake's FindJNI and the Java tests need it).
if [ -z "${JAVA_HOME:-}" ] || [ ! -x "${JAVA_HOME}/bin/javac" ]; then
  javac_path=$(dpkg -L openjdk-17-jdk-headless 2>/dev/null | grep '/bin/javac$' | head -n 1)
  if [ -n "$javac_path" ]; then
    JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$javac_path")")")
    export JAVA_HOME
    export PATH="$JAVA_HOME/bin:$PATH"
  fi
fi
export LC_ALL=C.UTF-8
