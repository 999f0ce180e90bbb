#!/usr/bin/env bash
# Installs GoogleTest from Debian's packages when it is missing; quiet when present.
set -euo pipefail
if [ -f /usr/include/gtest/gtest.h ] && { [ -f /usr/lib/x86_64-linux-gnu/libgtest.a ] || ls /usr/lib/*/libgtest.a >/dev/null 2>&1; }; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "GoogleTest (libgtest-dev) is missing; install it as root: apt-get install libgtest-dev" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq libgtest-dev >/dev/null
