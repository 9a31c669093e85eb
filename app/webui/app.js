// The main page's script.
"use strict";
