# copy_tree SOURCE DEST: copies the source tree as a fresh clone holds it,
# without build folders, git's own files or the self-test's output.
copy_tree() {
  mkdir -p "$2"
  tar -C "$1" --exclude='./build*' --exclude=./.git --exclude=./test.bin -cf - . | tar -C "$2" -xf -
}
