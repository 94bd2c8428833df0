#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Remakes the audio and video files of this folder: a third of a second of
# silence in every container the tag plugin declares, each with the title
# "Harbour Song" and a free-form tag MOOD "calm harbour evening", which the
# KF6 plugin leaves out and ours reads. Not run by the tests: the files it
# makes are committed. Run it on Debian with
#   apt-get install sox flac opus-tools speex wavpack musepack-tools ffmpeg
# WAV and APE files are not made: ffmpeg writes no free-form tag TagLib reads
# in the first, and Debian has no APE encoder. The MP4 file has the title
# alone, for the same reason, so our plugin reads nothing of it: it is the
# seed of the MP4 atom fuzz target, atoms as a real encoder lays them out.
# Keep the files small: they are read by every test run.

set -euo pipefail

out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export TZ=UTC

title='Harbour Song'
mood='calm harbour evening'
sox -n -r 8000 -c 1 -b 16 silence.wav trim 0 0.3
# Musepack takes no rate below 32 kHz.
sox -n -r 32000 -c 1 -b 16 silence-32k.wav trim 0 0.3

flac --silent -f -T "TITLE=$title" -T "MOOD=$mood" -o "$out/song.flac" silence.wav
flac --silent -f --ogg -T "TITLE=$title" -T "MOOD=$mood" -o "$out/song-flac.oga" silence.wav
opusenc --quiet --title "$title" --comment "MOOD=$mood" silence.wav "$out/song.opus"
speexenc --quiet --title "$title" --comment "MOOD=$mood" silence.wav "$out/song.spx"
wavpack -q -y -w "Title=$title" -w "Mood=$mood" silence.wav -o "$out/song.wv"
mpcenc --silent --overwrite --tag "Title=$title" --tag "Mood=$mood" silence-32k.wav "$out/song.mpc"
# Windows Media: the free-form tag under its ASF attribute name.
ffmpeg -loglevel error -y -i silence.wav -map_metadata -1 -metadata title="$title" -metadata "WM/Mood=$mood" \
    -c:a wmav2 -b:a 32k "$out/song.wma"
ffmpeg -loglevel error -y -i silence.wav -map_metadata -1 -metadata title="$title" -metadata "WM/Mood=$mood" \
    -c:a wmav2 -b:a 32k -f asf "$out/song.asf"
# MP4 audio: ftyp, moov with its track, udta/meta/ilst with the title; bit-exact, so a rerun changes nothing.
ffmpeg -loglevel error -y -i silence.wav -map_metadata -1 -metadata title="$title" \
    -c:a aac -b:a 16k -fflags +bitexact -flags:a +bitexact "$out/song.m4a"
# AIFF with an ID3v2 tag.
ffmpeg -loglevel error -y -i silence.wav -map_metadata -1 -metadata title="$title" -metadata mood="$mood" \
    -write_id3v2 1 -c:a pcm_s16be "$out/song.aiff"
