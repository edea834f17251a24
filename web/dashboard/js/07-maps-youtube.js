// Maps and YouTube search, load and control
