#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the simulated run need.
# Idempotent: nothing is downloaded when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git python3
  ccache  # scripts/test.sh compiles through it: a second run compiles only what changed
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libasound2-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libtinyxml-dev
  libx264-164  # the H.264 encoder behind libavcodec that the codec-chip stand-in uses
  dosfstools mtools
  ffmpeg  # ffprobe and ffmpeg check the MP4 and AVI files in the notification service's tests
  libxml2-utils  # xmllint: the tests check the KML track documents with it
  nlohmann-json3-dev  # the tests read the fleet test servers' JSON request logs
  openssl  # the tests make their test CA and server certificates
  python3-aiosmtpd  # the notification service's tests send mail to a real SMTP server on loopback
  dovecot-pop3d  # the notification service's tests fetch command mails from a real POP3 server on loopback
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  # Through env: sudo would drop the variable, and a package asking a question would then wait
  # for an answer that never comes.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
