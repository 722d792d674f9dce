// Where each of the maker's services lives on the stand-in's one origin.
export const API_BASE = '/api/tessaric';
export const FEED_PATH = '/ws/feed';
