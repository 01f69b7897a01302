// An object library needs one source before its service lands.
