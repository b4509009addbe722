// The page's script module: the shell's page-side interface, the update controller
// and the main view, bundled into one file. It starts the page as soon as it loads.
import './style.css';
export { hasHost, invoke, listen, getVersion } from './host.js';
import './updates.js';
import { startPage } from './view.js';

startPage();
