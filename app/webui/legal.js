// The legal reader and the Legal panel.
"use strict";
