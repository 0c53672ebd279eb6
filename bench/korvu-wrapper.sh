#!/bin/sh
# The usual alternative to KorvuLauncher, as a vendor would ship it: a POSIX
# shell script beside the client that resolves HOME, reads the three keys of
# ~/.config/korvu.conf, exports the same variables and starts the client. It
# is written to be lean (no sed, awk or dirname), so that the comparison is
# fair to it.
dir=${0%/*}
home=$(cd "$HOME" 2>/dev/null && pwd -P) || home=$HOME

render_loop= qml_cache=yes scale=1
section=
if [ -r "$home/.config/korvu.conf" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      \;* | \#*) continue ;;
      \[*\]*) section=${line#\[}; section=${section%%\]*}; continue ;;
      *=*) ;;
      *) continue ;;
    esac
    [ "$section" = General ] || continue
    key=${line%%=*}; value=${line#*=}
    value=${value%% ;*}
    # Trim blanks at both ends.
    key=${key#"${key%%[! ]*}"}; key=${key%"${key##*[! ]}"}
    value=${value#"${value%%[! ]*}"}; value=${value%"${value##*[! ]}"}
    case $key in
      QSG_RENDER_LOOP) render_loop=$value ;;
      enableQmlCache) qml_cache=$value ;;
      scaleFactor) scale=$value ;;
    esac
  done <"$home/.config/korvu.conf"
fi

export XTH_HOME="$home/.Korvu_Halls" QSG_INFO=1
case $render_loop in threaded | basic) export QSG_RENDER_LOOP="$render_loop" ;; esac
case $qml_cache in [Nn][Oo] | [Ff][Aa][Ll][Ss][Ee] | [Oo][Ff][Ff] | 0) export QML_DISABLE_DISK_CACHE=1 ;; esac
case $scale in 1 | 1.0 | 0* | -* | "") ;; *) export QT_SCALE_FACTOR="$scale" ;; esac
export LD_LIBRARY_PATH="$dir"
exec "$dir/korvu" "$*"
