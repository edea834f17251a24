// Matterport credentials, search results, URL hand-off, space id parsing
