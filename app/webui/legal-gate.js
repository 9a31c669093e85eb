// The agreement page's script.
"use strict";
