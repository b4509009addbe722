// The page's script module.
import './style.css';

export { hasHost, invoke, listen, getVersion } from './host.js';
