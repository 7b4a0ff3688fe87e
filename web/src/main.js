import './style.css';
import { startPage } from './boot.js';

startPage();
